// Tables kept in the order of an enum's values, one entry for each, so that
// a value indexes its own entry.
#pragma once

#include <cstddef>

namespace quorvane {

// Whether the entry at each place of `table` is the one of that place's
// value (as `value_of` reads it off the entry), with one entry for each
// value up to `last`.
template <typename Entry, std::size_t Count, typename Enum, typename ValueOf>
constexpr bool in_enum_order(const Entry (&table)[Count], Enum last, ValueOf value_of)
{
    for (std::size_t index = 0; index < Count; ++index)
        if (static_cast<std::size_t>(value_of(table[index])) != index)
            return false;
    return Count == static_cast<std::size_t>(last) + 1;
}

}  // namespace quorvane

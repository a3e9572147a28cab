/*
 * Turns counts and enumeration values into the words a report uses, by indexing constant tables.
 * The enumeration lookups share one unchecked helper, and compile-time checks tie each table's
 * length to its enumeration's last named value.
 */
#include "explain_format.h"

#include <iterator>

namespace quorvane {
namespace {

namespace text {
// Each in the order of its enumeration.
constexpr const char* role_names[] = {nullptr, "key", "certificate"};
constexpr const char* passphrase_names[] = {"given", "asked", "not given"};
constexpr const char* listing_end_names[] = {"end of file", "malformed block", "cannot open", "out of memory",
                                             "stream"};

constexpr const char* count_words[] = {"no",    "one",   "two",  "three", "four",   "five",  "six",
                                       "seven", "eight", "nine", "ten",   "eleven", "twelve"};
}  // namespace text

// Holds only while certificate is the last enumerator: one added after it would pass this check
// and read beyond the table. A changed order is not noticed either.
static_assert(std::size(text::role_names) == static_cast<std::size_t>(BlockRole::certificate) + 1);
static_assert(std::size(text::passphrase_names) == static_cast<std::size_t>(PassphraseUse::not_given) + 1);
static_assert(std::size(text::listing_end_names) == static_cast<std::size_t>(ListingEnd::stream) + 1);

template <typename Enumeration, std::size_t Count>
const char* name_in(const char* const (&names)[Count], Enumeration value)
{
    return names[static_cast<std::size_t>(value)];
}

}  // namespace

// Words cover 0 to 12, so 12 gives "twelve" and 13 gives "13".
std::string count_word(std::size_t count)
{
    return count < std::size(text::count_words) ? text::count_words[count] : std::to_string(count);
}

// Returns null for the role with value 0, which has no name.
const char* role_name(BlockRole role) { return name_in(text::role_names, role); }

const char* passphrase_name(PassphraseUse use) { return name_in(text::passphrase_names, use); }

const char* listing_end_name(ListingEnd end) { return name_in(text::listing_end_names, end); }

}  // namespace quorvane

#include "explain_test_support.h"
#include "input_facts.h"

namespace quorvane {
namespace {

// A folder is named from what the system says the path is; a file the
// reader cannot read has no form; the pitfalls are looked for as the
// checker of this platform reads the file.
TEST(InputFacts, AFolderFromThePathAndThePitfallsAsTheCheckerReads)
{
    const TemporaryFile file(key_then_certificate("\x1a\n"));
    const struct {
        std::string path;
        const char* form;
        long ctrl_z_line;
    } cases[] = {
        {file.folder, "directory", 0},
        {file.folder + "/missing.pem", nullptr, 0},
        {file.path, "pem", checker_text_end == TextEnd::ctrl_z ? 16 : 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const InputFacts facts = gather_input_facts(c.path.c_str(), nullptr, Listing{}, nullptr);
        EXPECT_EQ(facts.foreign.form == FileForm::directory, c.form != nullptr && std::string(c.form) == "directory");
        EXPECT_EQ(form_id(facts) != nullptr ? std::string(form_id(facts)) : "null",
                  c.form != nullptr ? c.form : "null");
        EXPECT_EQ(facts.pitfalls.ctrl_z_end.line, c.ctrl_z_line);
    }
}

}  // namespace
}  // namespace quorvane

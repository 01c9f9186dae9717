// The status record has one source, status_record.h; the Wireshark
// dissector, written in Lua, cannot include it and keeps a copy of its own.
// The copy must be the same bytes, or the dissector would call the real
// reply wrong (or a wrong one right) after a change of the record.
#include "status_record.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The numbers of the Lua table assigned to name ("local name = { ... }").
std::vector<int> lua_table(const std::string& text, const std::string& name)
{
    std::vector<int> values;
    std::size_t at = text.find("local " + name + " = {");
    if (at == std::string::npos)
        return values;
    std::size_t end = text.find('}', at);
    std::istringstream items(text.substr(at + name.size() + 10, end - at - name.size() - 10));
    std::string item;
    while (std::getline(items, item, ',')) {
        std::size_t start = item.find_first_not_of(" \n\t");
        if (start != std::string::npos)
            values.push_back(static_cast<int>(std::strtol(item.c_str() + start, nullptr, 0)));
    }
    return values;
}

TEST(RecordCopies, DissectorHoldsTheRecordsBytes)
{
    std::ifstream in(DISSECTOR_PATH);
    ASSERT_TRUE(in) << DISSECTOR_PATH;
    std::stringstream text;
    text << in.rdbuf();
    std::vector<int> copy = lua_table(text.str(), "status_head");
    std::vector<int> source(std::begin(status_reply_head), std::end(status_reply_head));
    EXPECT_EQ(copy, source) << "wireshark/ecudp.lua's status_head is not status_record.h's record";
    EXPECT_NE(text.str().find("local reply_size = " + std::to_string(reply_size) + "\n"), std::string::npos)
        << "the dissector's reply_size";
}

} // namespace

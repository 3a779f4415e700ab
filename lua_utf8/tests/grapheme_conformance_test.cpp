// Extended grapheme clusters against Unicode's GraphemeBreakTest.txt (16.0), every boundary,
// and the rows of the clusters the module promises.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grapheme.hpp"
#include "unicode/utf8_text.hpp"

namespace {

std::vector<std::size_t> boundaries(const std::string& s, std::size_t from = 0) {
    std::vector<std::size_t> out;
    for (std::size_t i = from; i < s.size();) {
        const std::size_t end = lua_utf8::grapheme_cluster_end(s, i);
        if (end <= i || end > s.size()) {
            ADD_FAILURE() << "no progress at " << i;
            break;
        }
        out.push_back(end);
        i = end;
    }
    return out;
}

}  // namespace

TEST(GraphemeConformance, GraphemeBreakTestFile) {
    std::ifstream file(LUA_UTF8_TEST_DATA "/GraphemeBreakTest.txt");
    ASSERT_TRUE(file) << "missing " LUA_UTF8_TEST_DATA "/GraphemeBreakTest.txt";
    std::string line;
    int number = 0, cases = 0;
    while (std::getline(file, line)) {
        ++number;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string text;
        std::vector<std::size_t> expected;
        for (std::string w; words >> w;) {
            if (w == "\u00F7") {
                if (!text.empty()) expected.push_back(text.size());
            } else if (w != "\u00D7") {
                lua_utf8::unicode::append_scalar(text, char32_t(std::stoul(w, nullptr, 16)));
            }
        }
        EXPECT_EQ(boundaries(text), expected) << "line " << number << ": " << line;
        ++cases;
    }
    EXPECT_GT(cases, 1000);
}

TEST(GraphemeConformance, Rows) {
    struct Case {
        const char* text;
        std::vector<std::size_t> ends;
    };
    const Case cases[] = {
        {"e\u0301x", {3, 4}},
        {"\r\n", {2}},
        {"\n\r", {1, 2}},
        {"\U0001F1E6\U0001F1E8", {8}},
        {"\U0001F1E6\U0001F1E8\U0001F1E9", {8, 12}},
        {"\U0001F468\u200D\U0001F469", {11}},
        {"\u0915\u094D\u0937", {9}},
        {"\u1100\u1161\u11A8", {9}},
        {"ab", {1, 2}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(boundaries(c.text), c.ends) << c.text;
    // A start inside a cluster: the text before it is not consulted.
    EXPECT_EQ(boundaries("e\u0301x", 1), (std::vector<std::size_t>{3, 4}));
}

#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace testsupport {

// A row's label as a GoogleTest name, which takes only letters, digits and
// underscores: the words run together, each capitalised ("no start block"
// gives "NoStartBlock"; a name already written so stays as it is).
inline std::string testName(const std::string& label)
{
    std::string name;
    bool wordStart = true;
    for (const char c : label) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || c == '_') {
            name += wordStart ? static_cast<char>(std::toupper(byte)) : c;
            wordStart = false;
        } else {
            wordStart = true;
        }
    }
    return name;
}

// Names a parameterised row after its `name` field, so that CTest lists each
// case by what it shows rather than by the row's bytes:
// INSTANTIATE_TEST_SUITE_P(Rows, SomeTest, testing::ValuesIn(TABLE), testsupport::rowName<Row>).
template<typename Row>
std::string rowName(const testing::TestParamInfo<Row>& info)
{
    return testName(info.param.name);
}

} // namespace testsupport

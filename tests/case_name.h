// Names each case of a table-driven test after the name in its row, with the
// characters a test name cannot hold turned into '_'.
#pragma once

#include <cctype>
#include <string>

struct case_name {
    template <class Info>
    std::string operator()(const Info& info) const
    {
        std::string name;
        for (char ch : std::string(info.param.name))
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    }
};

// The table the benchmark programs end with: each figure, what was measured, its goal,
// the ratio and whether the goal is met, as Markdown with its columns lined up.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

struct Row {
    std::string figure, measured, goal, ratio, met;
};

inline void PrintTable(const std::vector<Row>& rows) {
    size_t width[4] = {6, 8, 4, 5};
    for (const Row& r : rows) {
        width[0] = std::max(width[0], r.figure.size());
        width[1] = std::max(width[1], r.measured.size());
        width[2] = std::max(width[2], r.goal.size());
        width[3] = std::max(width[3], r.ratio.size());
    }
    auto line = [&](const std::string& a, const std::string& b, const std::string& c,
                    const std::string& d, const std::string& e) {
        std::printf("| %-*s | %-*s | %-*s | %-*s | %-3s |\n", static_cast<int>(width[0]), a.c_str(),
                    static_cast<int>(width[1]), b.c_str(), static_cast<int>(width[2]), c.c_str(),
                    static_cast<int>(width[3]), d.c_str(), e.c_str());
    };
    line("figure", "measured", "goal", "ratio", "met");
    line(std::string(width[0], '-'), std::string(width[1], '-'), std::string(width[2], '-'),
         std::string(width[3], '-'), "---");
    for (const Row& r : rows) line(r.figure, r.measured, r.goal, r.ratio, r.met);
}

}  // namespace bench

// What every benchmark of the performance table shares: the monotonic clock,
// simple statistics over repeated runs, and the summary line that
// scripts/perf.sh gathers into one table:
//
//   FIGURE<TAB>figure<TAB>measured<TAB>anchor<TAB>ratio<TAB>goal<TAB>verdict
//
// Under an emulator (NPORX_BENCH_EMULATED=1, set by perf.sh for armhf) a
// time in milliseconds says nothing about the real machine: rows whose goal
// is such a time are printed with their ratio and the verdict "ratio only".
// Goals that are counts (requests, round trips, repaints) hold anywhere, as
// do ratios of two figures measured in the same process.
#ifndef NPORX_BENCH_FIGURES_H
#define NPORX_BENCH_FIGURES_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

inline double bench_now_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

inline bool bench_emulated()
{
    const char *value = getenv("NPORX_BENCH_EMULATED");
    return value && strcmp(value, "1") == 0;
}

inline double bench_best(std::vector<double> values)
{
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

inline double bench_median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// How a row's goal is judged.
enum FigureGoalKind {
    GOAL_INFO,  // no goal: the row is there for its figure
    GOAL_COUNT, // a count of requests, round trips or repaints
    GOAL_TIME,  // a time on the real machine
    GOAL_RATIO  // a ratio of two figures of the same process: holds anywhere
};

struct FigureRow {
    std::string figure;
    std::string measured;
    std::string anchor;
    double ratio = -1; // measured / anchor; negative: none
    std::string goal;
    FigureGoalKind kind = GOAL_INFO;
    bool met = true;
};

inline std::string bench_format(const char *format, double value)
{
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

inline void print_figure(const FigureRow &row)
{
    const char *verdict = "-";
    if (row.kind == GOAL_COUNT || row.kind == GOAL_RATIO ||
        (row.kind == GOAL_TIME && !bench_emulated()))
        verdict = row.met ? "met" : "NOT MET";
    else if (row.kind == GOAL_TIME)
        verdict = "ratio only";
    std::string ratio = row.ratio < 0      ? "-"
                        : row.ratio < 0.1 ? bench_format("%.4f", row.ratio)
                                          : bench_format("%.2f", row.ratio);
    printf("FIGURE\t%s\t%s\t%s\t%s\t%s\t%s\n", row.figure.c_str(), row.measured.c_str(),
           row.anchor.empty() ? "-" : row.anchor.c_str(), ratio.c_str(),
           row.goal.empty() ? "-" : row.goal.c_str(), verdict);
    fflush(stdout);
}

#endif

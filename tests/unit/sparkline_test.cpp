#include "sparkline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Point {
    double value;
    const char *label;
};

std::string render(const std::vector<Point> &points, int columns, int rows, int flags) {
    sequence *seq = createSparklineSequence();
    for (const Point &p : points) {
        sparklineSequenceAddSample(seq, p.value, p.label);
    }
    sds out = sparklineRender(sdsempty(), seq, columns, rows, flags);
    std::string text(out, sdslen(out));
    sdsfree(out);
    freeSparklineSequence(seq);
    return text;
}

TEST(Sparkline, DrawsLevelsWithAndWithoutFill) {
    struct Case {
        const char *name;
        std::vector<Point> points;
        int columns, rows, flags;
        std::string text;
    };
    const std::vector<Case> cases = {
        // Range 3 over 6 steps: levels 0, 2, 4 and 6 clamped to 5.
        {"plain", {{1, nullptr}, {2, nullptr}, {3, nullptr}, {4, nullptr}}, 80, 2, 0, "  -`\n_`  \n"},
        {"fill", {{1, nullptr}, {2, nullptr}, {3, nullptr}, {4, nullptr}}, 80, 2, SPARKLINE_FILL, "  o#\n_#||\n"},
        // One point: no range, drawn at the lowest level.
        {"single", {{7, nullptr}}, 80, 3, SPARKLINE_FILL, " \n \n_\n"},
        // Equal points on a log scale must not divide by zero.
        {"log flat", {{5, nullptr}, {5, nullptr}}, 80, 1, SPARKLINE_LOG_SCALE, "__\n"},
        // Labels are written vertically below a blank line, spaces where
        // a label is shorter or missing.
        {"labels", {{1, "a"}, {2, "bc"}, {3, nullptr}, {4, "d"}}, 80, 2, 0, "  -`\n_`  \n\nab d\n c  \n"},
        // Chunks of `columns` points, a blank line between them.
        {"chunks", {{1, nullptr}, {2, nullptr}, {3, nullptr}}, 2, 1, 0, "_-\n\n`\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(render(c.points, c.columns, c.rows, c.flags), c.text);
    }
}

TEST(Sparkline, SequenceTracksRangeAndLabels) {
    sequence *seq = createSparklineSequence();
    sparklineSequenceAddSample(seq, 5, "x");
    sparklineSequenceAddSample(seq, -2, nullptr);
    sparklineSequenceAddSample(seq, 9, "y");
    EXPECT_EQ(seq->length, 3);
    EXPECT_EQ(seq->labels, 2);
    EXPECT_EQ(seq->min, -2);
    EXPECT_EQ(seq->max, 9);
    EXPECT_STREQ(seq->samples[2].label, "y");
    freeSparklineSequence(seq);
}

} // namespace

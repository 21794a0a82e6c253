#pragma once
// ASCII sparkline graphs: a sequence of labelled points drawn as a few rows
// of characters, used by LATENCY GRAPH. Pure functions over the sequence.

#include "sds.h"

// Fill the area below the line with "|" and use "_", "o", "#" for its top.
inline constexpr int SPARKLINE_FILL = 1;
// Draw log(value + 1) instead of the value.
inline constexpr int SPARKLINE_LOG_SCALE = 2;

struct sample {
    double value;
    char *label; // owned copy, or null
};

struct sequence {
    int length;       // points added
    int labels;       // points with a label
    sample *samples;  // `length` points, in order of addition
    double min, max;  // over all points, updated by each addition
};

sequence *createSparklineSequence();
// Appends a point; the label (may be null) is copied.
void sparklineSequenceAddSample(sequence *seq, double value, const char *label);
void freeSparklineSequence(sequence *seq);

// Appends to `output` the graph of points [offset, offset + len): `rows`
// lines of `len` characters, then, when any point has a label, a blank line
// and the labels written vertically. Every line ends with "\n".
[[nodiscard]] sds sparklineRenderRange(sds output, sequence *seq, int rows, int offset, int len, int flags);
// Appends the graph of all points in chunks of `columns`, a blank line
// between chunks.
[[nodiscard]] sds sparklineRender(sds output, sequence *seq, int columns, int rows, int flags);

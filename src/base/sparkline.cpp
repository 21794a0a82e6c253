/*
 * Draws a series of numbers as rows of ASCII characters. Points are added one at a time to a
 * growing array, with the running minimum and maximum kept beside them. Rendering cuts the series
 * into chunks and draws each row by row, scaled by the extremes of the whole series, so chunks
 * share one scale. It only reads the sequence and appends to the caller's string, which must be
 * replaced by the returned pointer.
 */
#include "sparkline.h"

#include <cmath>
#include <cstring>

#include "zmalloc.h"

// Three levels per row: low, middle and high mark of the row.
static const char charset[] = "_-`";
// Tops of a filled graph, indexed by step 0 to 2 like charset.
static const char charset_fill[] = "_o#";

sequence *createSparklineSequence() {
    auto *seq = static_cast<sequence *>(zmalloc(sizeof(sequence)));
    seq->length = 0;
    seq->labels = 0;
    seq->samples = nullptr;
    seq->min = 0.0;
    seq->max = 0.0;
    return seq;
}

void sparklineSequenceAddSample(sequence *seq, double value, const char *label) {
    char *copy = label != nullptr ? zstrdup(label) : nullptr;
    // The first point sets both extremes, because the zeros from creation are not samples: 5 then
    // 7 must give min 5, not 0.
    if (seq->length == 0) {
        seq->min = seq->max = value;
    } else {
        if (value < seq->min) {
            seq->min = value;
        } else if (value > seq->max) {
            seq->max = value;
        }
    }
    seq->samples =
        static_cast<sample *>(zrealloc(seq->samples, sizeof(sample) * static_cast<size_t>(seq->length + 1)));
    seq->samples[seq->length].value = value;
    seq->samples[seq->length].label = copy;
    seq->length++;
    if (copy != nullptr) {
        seq->labels++;
    }
}

void freeSparklineSequence(sequence *seq) {
    for (int j = 0; j < seq->length; j++) {
        zfree(seq->samples[j].label);
    }
    zfree(seq->samples);
    zfree(seq);
}

sds sparklineRenderRange(sds output, sequence *seq, int rows, int offset, int len, int flags) {
    double relmax = seq->max - seq->min;
    // With min 0, max 10 and two rows there are levels 0 to 5. On the linear scale 5 gets
    // floor(30) / 10 = 3: step 0 in the top row, drawn "_", and step 3 in the bottom row, drawn
    // "|" when filling and blank otherwise.
    int steps = rows * 3;
    bool fill = (flags & SPARKLINE_FILL) != 0;
    bool logscale = (flags & SPARKLINE_LOG_SCALE) != 0;
    if (logscale) {
        relmax = log(relmax + 1);
    } else if (relmax == 0) {
        relmax = 1;
    }
    if (relmax == 0) {
        // Log scale over equal points: every point sits at the lowest level.
        relmax = 1;
    }
    auto *line = static_cast<char *>(zmalloc(static_cast<size_t>(len) + 1));
    for (int row = 0; row < rows; row++) {
        for (int j = 0; j < len; j++) {
            double v = seq->samples[offset + j].value - seq->min;
            if (logscale) {
                v = log(v + 1);
            }
            int level = static_cast<int>(floor(v * steps) / relmax);
            if (level < 0) {
                level = 0;
            }
            // The maximum lands one past the top: 10 gives 60 / 10 = 6, drawn at level 5.
            if (level >= steps) {
                level = steps - 1;
            }
            int step = level - 3 * (rows - 1 - row);
            if (step >= 0 && step <= 2) {
                line[j] = fill ? charset_fill[step] : charset[step];
            } else if (step > 2 && fill) {
                line[j] = '|';
            } else {
                line[j] = ' ';
            }
        }
        output = sdscatlen(output, line, static_cast<size_t>(len));
        output = sdscatlen(output, "\n", 1);
    }
    bool anylabel = false;
    for (int j = 0; j < len; j++) {
        if (seq->samples[offset + j].label != nullptr) {
            anylabel = true;
            break;
        }
    }
    if (anylabel) {
        output = sdscatlen(output, "\n", 1);
        // Line k holds character k of each label: "ab" and "c" give "ac", then "b ". The first k
        // that no label reaches ends the loop.
        for (size_t k = 0;; k++) {
            bool any = false;
            for (int j = 0; j < len; j++) {
                const char *label = seq->samples[offset + j].label;
                if (label != nullptr && strlen(label) > k) {
                    line[j] = label[k];
                    any = true;
                } else {
                    line[j] = ' ';
                }
            }
            if (!any) {
                break;
            }
            output = sdscatlen(output, line, static_cast<size_t>(len));
            output = sdscatlen(output, "\n", 1);
        }
    }
    zfree(line);
    return output;
}

sds sparklineRender(sds output, sequence *seq, int columns, int rows, int flags) {
    // columns must be positive, or j would never advance. 130 points at 60 columns give chunks of
    // 60, 60 and 10.
    for (int j = 0; j < seq->length; j += columns) {
        int sublen = (seq->length - j) < columns ? (seq->length - j) : columns;
        if (j != 0) {
            output = sdscatlen(output, "\n", 1);
        }
        output = sparklineRenderRange(output, seq, rows, j, sublen, flags);
    }
    return output;
}

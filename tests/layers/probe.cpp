// Compiled by the layer tests with one layer's include path: PROBE_HEADER
// names a header of that layer (which must compile) or of a higher one
// (which must not be found).
#include PROBE_HEADER

int main() {
    return 0;
}

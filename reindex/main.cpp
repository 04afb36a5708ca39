#include "reindex/zepindex.h"

// Words on the command line are ignored.
int main() { return zep::run_program("ZEPINDEX", zep::ZEPINDEX); }

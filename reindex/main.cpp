#include "reindex/zepindex.h"

int main() { return zep::run_program("ZEPINDEX", zep::ZEPINDEX); }

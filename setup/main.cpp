#include "setup/zepsetup.h"

int main() { return zep::run_program("ZEPSETUP", zep::ZEPSETUP); }

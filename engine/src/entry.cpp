// `main` alone, outside the engine library, which the tests link.
#include "main.hpp"

int main(int argc, char** argv) { return zanrik::run_engine(argc, argv); }

#include "main.hpp"

int main(int argc, char** argv) { return zanrik::run_engine(argc, argv); }

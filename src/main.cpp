// Process entry.
#include "app/startup.hpp"

int main(int argc, char** argv) { return bv::run_app(argc, argv); }

#include "shell/run.hpp"

int main() { shell::run(); }

/*
 * Entry point: run_program does all the work, and main then returns 0 implicitly.
 */
#include "shell/program.h"

int main() {
  qm::shell::run_program();
}

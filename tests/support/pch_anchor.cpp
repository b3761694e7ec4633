// Builds the precompiled headers the test suites share; the program itself does nothing.
int main() {
  return 0;
}

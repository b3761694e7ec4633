// Linked against one exported target: builds, loads what it links and ends.
int main() {
  return 0;
}

// The program's entry point; the run itself lives in the app library.
int main() { return 0; }

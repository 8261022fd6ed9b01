// The program that builds the tests' precompiled header; it does nothing.
int main() { return 0; }

// Checks one measurement file; prints its findings and sequence position.
#include <cellpost/cellpost.hpp>
#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 2) return 64;
    int position = 0;
    const int findings = cellpost::check_file(nullptr, argv[1], 'f', &position);
    std::printf("findings %d position %d\n", findings, position);
    return findings < 0 ? 2 : 0;
}

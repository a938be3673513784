// The differential sweep: every map, prefix set, opcode and ModRM in both
// modes, the VEX/EVEX/XOP forms, and random windows, decoded by the decoder,
// Capstone and GNU libopcodes. Prints the count of differences by class;
// fails when a difference has no known class.
//   insn_sweep [--sample] [--random N] [--examples N] [--known FILE]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/unit/confidential/insn_oracle.h"

int main(int argc, char **argv)
{
    bool full = true;
    uint64_t random_count = 2000000;
    size_t examples = 3;
    std::string known_path = INSN_KNOWN_DIFFERENCES;
    FILE *dump = nullptr;
    for (int i = 1; i < argc; i++) {
        if (!strcmp(argv[i], "--sample")) {
            full = false;
            random_count = 20000;
        } else if (!strcmp(argv[i], "--random") && i + 1 < argc) {
            random_count = strtoull(argv[++i], nullptr, 0);
        } else if (!strcmp(argv[i], "--examples") && i + 1 < argc) {
            examples = strtoul(argv[++i], nullptr, 0);
        } else if (!strcmp(argv[i], "--dump") && i + 1 < argc) {
            dump = fopen(argv[++i], "w");
        } else if (!strcmp(argv[i], "--known") && i + 1 < argc) {
            known_path = argv[++i];
        } else {
            fprintf(stderr, "usage: %s [--sample] [--random N] [--examples N] [--known FILE] [--dump FILE]\n",
                    argv[0]);
            return 2;
        }
    }
    auto known = insn_oracle::load_known_classes(known_path);
    insn_oracle::sweep_totals t;
    if (dump) {
        // Every unexplained difference, one per line, for study.
        insn_oracle::sweep(full, random_count, [&](const uint8_t *bytes, int mode) {
            for (const auto &d : insn_oracle::compare(bytes, mode))
                if (d.klass.empty() || !known.count(d.klass))
                    fprintf(dump, "%d|%s|%s|%s\n", mode, insn_oracle::hex(bytes, insn_oracle::WINDOW).c_str(),
                            d.what.c_str(), d.detail.c_str());
        });
        fclose(dump);
        return 0;
    }
    insn_oracle::run(full, random_count, &t, examples);
    uint64_t total = 0, unexplained = 0;
    for (const auto &[klass, count] : t.by_class) {
        total += count;
        bool ok = !klass.empty() && known.count(klass);
        if (!ok)
            unexplained += count;
        printf("%-34s %10llu%s\n", klass.empty() ? "(unexplained)" : klass.c_str(), (unsigned long long)count,
               ok ? "" : "   <- not in the known list");
        for (const auto &e : t.examples[klass])
            printf("    %s\n", e.c_str());
    }
    printf("inputs %llu, inputs with differences %llu, differences %llu, unexplained %llu\n",
           (unsigned long long)t.inputs, (unsigned long long)t.differing_inputs, (unsigned long long)total,
           (unsigned long long)unexplained);
    return unexplained ? 1 : 0;
}

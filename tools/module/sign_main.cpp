// module_sign genkey <key.pem> <cert.x509>
// module_sign sign <key.pem> <cert.x509> <unsigned module> <signed module>
#include <cstdio>
#include <cstring>

#include "tools/module/module_sign.h"

// Runs one of two commands, chosen by argument count and word. Signing reads, signs and writes in
// a chain that stops at the first failure, so no output is written unless signing succeeded. Exits
// with 0 on success, 1 with the error printed, 2 on wrong usage.
int main(int argc, char **argv)
{
    std::string error;
    if (argc == 4 && std::strcmp(argv[1], "genkey") == 0) {
        if (module_sign_generate_key(argv[2], argv[3], error))
            return 0;
    } else if (argc == 6 && std::strcmp(argv[1], "sign") == 0) {
        std::vector<u8> image, out;
        if (module_read_file(argv[4], image, error) &&
            module_sign_image(image, argv[2], argv[3], out, error) && module_write_file(argv[5], out, error))
            return 0;
    } else {
        std::fprintf(stderr, "usage: module_sign genkey KEY CERT\n"
                             "       module_sign sign KEY CERT UNSIGNED SIGNED\n");
        return 2;
    }
    std::fprintf(stderr, "module_sign: %s\n", error.c_str());
    return 1;
}

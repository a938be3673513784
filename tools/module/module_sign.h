// Signing of module files: the build's key and the appended CMS signature.
#pragma once

#include <string>
#include <vector>

#include "arch/types.h"

// Makes an RSA-4096 key and a self-signed certificate whose issuer is the
// common name MODULE_SIG_KEY_CN, with a 20-byte serial number. The key is
// written as PEM, the certificate as DER. Returns false with a message.
bool module_sign_generate_key(const std::string &key_path, const std::string &cert_path, std::string &error);

// The signed file: image, detached SHA-256 CMS signature without
// certificates or signed attributes, information record and magic text.
bool module_sign_image(const std::vector<u8> &image, const std::string &key_path,
                       const std::string &cert_path, std::vector<u8> &signed_file, std::string &error);

bool module_read_file(const std::string &path, std::vector<u8> &data, std::string &error);
bool module_write_file(const std::string &path, const std::vector<u8> &data, std::string &error);

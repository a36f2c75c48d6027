// The manual of korvex-sign, printed by --help; packaging/man/korvex-sign.1 carries the same text.
#include "config/sign/sign_cli.hpp"

namespace sign_cli {

// The raw string is printed exactly as it stands, indentation and quotes included. It begins right
// after the opening parenthesis, so no blank line comes first, and ends with a line break. A
// closing parenthesis directly followed by a double quote would end the literal early. The header
// has to be included here: its extern declaration makes this constant visible to run_program, as a
// const at namespace scope is otherwise local to its source file. The commands, operand counts and
// exit statuses described must be kept in step with the command table and the constants in the
// header.
const char* const manual = R"(NAME
    korvex-sign - sign the Korvex Updater's web documents and list file digests

SYNOPSIS
    korvex-sign keygen PRIVATE.pem PUBLIC.pem
    korvex-sign sign PRIVATE.pem DOCUMENT
    korvex-sign verify PUBLIC.pem DOCUMENT
    korvex-sign digest FILE
    korvex-sign --help | --version

DESCRIPTION
    An updater built with a catalogue key (cmake -DKORVEX_CATALOGUE_KEY=PUBLIC.pem)
    merges a configuration document fetched over http or https only when the
    document's URL with ".sig" after its path holds an Ed25519 signature of the
    document's exact bytes by the matching private key, and it installs only
    files whose "sha256" such a document gives. Documents read from "file" URLs
    need no signature. This tool makes the key pair, signs documents and prints
    the digests of firmware files for their catalogue entries.

COMMANDS
    keygen PRIVATE.pem PUBLIC.pem
        Makes a new Ed25519 key pair. The private key (PKCS #8 PEM, not
        encrypted) is written to PRIVATE.pem, created with mode 0600; the
        public key (PEM) to PUBLIC.pem. Neither file may exist: a key is never
        replaced. The private key is never printed. Keep it offline; to protect
        it with a pass phrase, encrypt it with openssl pkey -aes256, and sign
        then asks for the phrase on the terminal.
    sign PRIVATE.pem DOCUMENT
        Writes DOCUMENT.sig: the 64-byte signature of DOCUMENT's bytes in
        base64, one line. Publish it beside DOCUMENT, and sign again after
        every change of DOCUMENT, however small: the updater refuses a document
        whose bytes differ by one from the signed ones.
    verify PUBLIC.pem DOCUMENT
        Checks DOCUMENT.sig against DOCUMENT with the public key, as the
        updater does.
    digest FILE
        Prints the "md5" and "sha256" members of FILE for its catalogue entry,
        read in one pass:
            "md5": "<32 hexadecimal digits>",
            "sha256": "<64 hexadecimal digits>"

OPTIONS
    -h, --help
        Print this manual and exit.
    --version
        Print the program's version and exit.

EXIT STATUS
    0   done; for verify: the signature verifies
    1   verify: the signature does not verify, DOCUMENT.sig cannot be read, or
        it is not the base64 of 64 bytes
    2   bad usage
    3   a file cannot be read or written, a key file holds no key of the
        needed kind, or keygen found a key file already there

EXAMPLES
    A key pair, kept outside the source tree:
        korvex-sign keygen ~/keys/korvex-catalogue.pem ~/keys/korvex-catalogue.pub.pem

    After changing the catalogue, sign it and its device documents:
        for f in www/downloads/*.json; do korvex-sign sign ~/keys/korvex-catalogue.pem "$f"; done

    The digests of a new firmware file for its entry:
        korvex-sign digest www/downloads/dx200-main-1.2.0.bin
)";

}  // namespace sign_cli

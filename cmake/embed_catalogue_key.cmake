# cmake -DKEY=<public key PEM> -DOUT=<file> -P embed_catalogue_key.cmake
# Writes the key as a C++ string literal for config/builtin_config.cpp. Only a public key is taken:
# a private key named by mistake stops the build before it could be compiled into a program.
file(READ "${KEY}" pem)
if(pem MATCHES "PRIVATE KEY")
  message(FATAL_ERROR "${KEY} holds a private key; the program takes the public one (korvex-sign keygen writes both)")
endif()
if(NOT pem MATCHES "-----BEGIN PUBLIC KEY-----")
  message(FATAL_ERROR "${KEY} is not a PEM public key (-----BEGIN PUBLIC KEY-----)")
endif()
file(WRITE "${OUT}.new" "R\"pem(${pem})pem\"\n")
file(COPY_FILE "${OUT}.new" "${OUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUT}.new")

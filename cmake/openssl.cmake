# OpenSSL: libcrypto for the Blowfish password ciphers of the database layer
# and the accounts, and for their constant-time compare and wipe calls. The
# digests (MD5, SHA-1, SHA-256, MD4) and single DES are our own.
find_package(OpenSSL REQUIRED)
target_link_libraries(serverlib PUBLIC OpenSSL::Crypto)
if(TARGET obj_db)
  target_link_libraries(obj_db PRIVATE OpenSSL::Crypto)
endif()

# OpenSSL: libcrypto for the database layer's password cipher (Blowfish and
# SHA-1).
find_package(OpenSSL REQUIRED)
target_link_libraries(serverlib PUBLIC OpenSSL::Crypto)
if(TARGET obj_db)
  target_link_libraries(obj_db PRIVATE OpenSSL::Crypto)
endif()

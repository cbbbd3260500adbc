# libcrypt (libxcrypt): salted yescrypt hashes of the SMS users' passwords.
find_library(CRYPT_LIBRARY crypt)
if(NOT CRYPT_LIBRARY)
  message(FATAL_ERROR "libcrypt not found: install libcrypt-dev (scripts/install-deps.sh)")
endif()
target_link_libraries(serverlib PUBLIC ${CRYPT_LIBRARY})

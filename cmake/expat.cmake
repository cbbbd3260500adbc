# libexpat: the IM code reads its XML files and the XMPP streams of its
# peers with it (well-formed XML only, no external entities).
find_package(EXPAT REQUIRED)
target_link_libraries(serverlib PUBLIC EXPAT::EXPAT)
if(TARGET obj_messaging)
  target_link_libraries(obj_messaging PRIVATE EXPAT::EXPAT)
endif()
# Reparse deferral (and the call that turns it off) came with a later expat;
# Debian 12 has it only from a security update on. Without it, a stanza is
# handed over as soon as its last byte is in anyway.
include(CheckSymbolExists)
set(CMAKE_REQUIRED_LIBRARIES EXPAT::EXPAT)
check_symbol_exists(XML_SetReparseDeferralEnabled "expat.h" HAVE_XML_SETREPARSEDEFERRALENABLED)
unset(CMAKE_REQUIRED_LIBRARIES)
if(HAVE_XML_SETREPARSEDEFERRALENABLED)
  target_compile_definitions(serverlib PUBLIC HAVE_XML_SETREPARSEDEFERRALENABLED=1)
  if(TARGET obj_messaging)
    target_compile_definitions(obj_messaging PRIVATE HAVE_XML_SETREPARSEDEFERRALENABLED=1)
  endif()
endif()

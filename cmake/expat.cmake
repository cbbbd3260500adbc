# libexpat: the IM code reads its XML files and the XMPP streams of its
# peers with it (well-formed XML only, no external entities).
find_package(EXPAT REQUIRED)
target_link_libraries(serverlib PUBLIC EXPAT::EXPAT)
if(TARGET obj_messaging)
  target_link_libraries(obj_messaging PRIVATE EXPAT::EXPAT)
endif()

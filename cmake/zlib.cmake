# zlib: CRC-32 and the deflate/inflate stream classes of Components/Lib.
find_package(ZLIB REQUIRED)
target_link_libraries(serverlib PUBLIC ZLIB::ZLIB)
if(TARGET obj_Components_Lib)
  target_link_libraries(obj_Components_Lib PRIVATE ZLIB::ZLIB)
endif()

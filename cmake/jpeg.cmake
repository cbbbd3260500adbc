# libjpeg and libpng: decoding and re-encoding of contact photos
# (groupware/ImageTools).
find_package(JPEG REQUIRED)
find_package(PNG REQUIRED)
target_link_libraries(serverlib PUBLIC JPEG::JPEG PNG::PNG)
if(TARGET obj_groupware)
  target_link_libraries(obj_groupware PRIVATE JPEG::JPEG PNG::PNG)
endif()

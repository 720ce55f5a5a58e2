# Virtual disk files on a local folder: descriptors, flat and delta extents,
# allocation maps and changed-block tracking. Self-contained (libc only) so the
# disk kit stand-in can link it without the rest of the platform.
file(GLOB ZX_VDISK_SRC CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/*.cpp)
add_library(zxvdisk STATIC ${ZX_VDISK_SRC})
target_include_directories(zxvdisk PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(zxvdisk PUBLIC Threads::Threads)
target_link_libraries(zxplatform PUBLIC zxvdisk)

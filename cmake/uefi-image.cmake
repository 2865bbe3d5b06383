# The driver image: objects compiled freestanding, linked by lld-link as an EFI
# boot-service driver. Anything left unresolved fails the link.
# Images are built without stack probes, so a frame larger than a page could
# step over the firmware's stack guard page unnoticed: such frames fail here.
# CMake's generic platform gives clang no dependency-file flags, so without
# these an edited header would leave stale objects in the image.
set(CMAKE_DEPFILE_FLAGS_C "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CMAKE_DEPFILE_FLAGS_CXX "-MD -MT <DEP_TARGET> -MF <DEP_FILE>")
set(CALYRA_FRAME_LIMIT -Wframe-larger-than=4096 -Werror=frame-larger-than)
add_library(calyra_fw_obj OBJECT ${CALYRA_FW_SOURCES})
target_include_directories(calyra_fw_obj PRIVATE ${CALYRA_FW_INCLUDES})
# Stack cookies on every frame with arrays or address-taken locals: the
# compiler's MSVC-style checks, against __security_cookie, which the image
# sets at entry (platform/lib/StackCookie.cpp; the board image goes without).
target_compile_options(calyra_fw_obj PRIVATE -O2 -Wall -Wextra -Wno-unused-parameter -Werror=implicit-function-declaration
  ${CALYRA_FRAME_LIMIT} -fstack-protector-strong)

set(CALYRA_LINK_FLAGS /nologo /nodefaultlib /subsystem:efi_boot_service_driver /entry:_ModuleEntryPoint
    /machine:x64 /dll /opt:ref /safeseh:no /incremental:no /debug:none)

add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/Calyra.efi
  COMMAND ${CALYRA_LLD_LINK} ${CALYRA_LINK_FLAGS} /out:${CMAKE_BINARY_DIR}/Calyra.efi $<TARGET_OBJECTS:calyra_fw_obj>
  DEPENDS calyra_fw_obj $<TARGET_OBJECTS:calyra_fw_obj>
  COMMAND_EXPAND_LISTS
  COMMENT "Linking the UEFI driver image Calyra.efi")
add_custom_target(calyra_image ALL DEPENDS ${CMAKE_BINARY_DIR}/Calyra.efi)

# Board layer for real firmware (stands in for what a board provides and OVMF lacks).
file(GLOB CALYRA_BOARD_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/board/*.cpp)
if(CALYRA_BOARD_SOURCES)
  add_library(calyra_board_obj OBJECT ${CALYRA_BOARD_SOURCES}
    ${CMAKE_SOURCE_DIR}/platform/lib/MemoryLib.cpp ${CMAKE_SOURCE_DIR}/platform/lib/PrintLib.cpp
    ${CMAKE_SOURCE_DIR}/platform/lib/Guids.cpp ${CMAKE_SOURCE_DIR}/platform/lib/UefiLib.cpp
    ${CMAKE_SOURCE_DIR}/platform/lib/StackCookie.cpp ${CMAKE_SOURCE_DIR}/platform/lib/DebugLib.cpp
    ${CMAKE_SOURCE_DIR}/platform/lib/MemoryAllocationLib.cpp ${CMAKE_SOURCE_DIR}/platform/lib/BaseLib.cpp
    ${CMAKE_SOURCE_DIR}/Library/OrvikCJsonLib/JsonNode.cpp)
  target_include_directories(calyra_board_obj PRIVATE ${CALYRA_FW_INCLUDES})
  target_compile_options(calyra_board_obj PRIVATE -O2 -Wall -Wextra -Wno-unused-parameter -Werror=implicit-function-declaration
    ${CALYRA_FRAME_LIMIT})
  add_custom_command(
    OUTPUT ${CMAKE_BINARY_DIR}/CalyraBoard.efi
    COMMAND ${CALYRA_LLD_LINK} ${CALYRA_LINK_FLAGS} /out:${CMAKE_BINARY_DIR}/CalyraBoard.efi $<TARGET_OBJECTS:calyra_board_obj>
    DEPENDS calyra_board_obj $<TARGET_OBJECTS:calyra_board_obj>
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the board-layer image CalyraBoard.efi")
  add_custom_target(calyra_board_image ALL DEPENDS ${CMAKE_BINARY_DIR}/CalyraBoard.efi)
endif()

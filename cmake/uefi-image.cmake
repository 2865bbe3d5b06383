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

# The same driver for the USB network device QEMU emulates (0525:A4A2), so
# the OVMF test can bind it to a device a virtual machine has. Nothing else
# differs from Calyra.efi.
add_library(calyra_fw_usbnet_obj OBJECT ${CALYRA_FW_SOURCES})
target_include_directories(calyra_fw_usbnet_obj PRIVATE ${CALYRA_FW_INCLUDES})
target_compile_definitions(calyra_fw_usbnet_obj PRIVATE CALYRA_BUILD_BMC_USB_VID=0x0525 CALYRA_BUILD_BMC_USB_PID=0xA4A2)
target_compile_options(calyra_fw_usbnet_obj PRIVATE -O2 -Wall -Wextra -Wno-unused-parameter -Werror=implicit-function-declaration
  ${CALYRA_FRAME_LIMIT} -fstack-protector-strong)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/Calyra-usbnet.efi
  COMMAND ${CALYRA_LLD_LINK} ${CALYRA_LINK_FLAGS} /out:${CMAKE_BINARY_DIR}/Calyra-usbnet.efi $<TARGET_OBJECTS:calyra_fw_usbnet_obj>
  DEPENDS calyra_fw_usbnet_obj $<TARGET_OBJECTS:calyra_fw_usbnet_obj>
  COMMAND_EXPAND_LISTS
  COMMENT "Linking the UEFI driver image Calyra-usbnet.efi (QEMU's USB network device)")
add_custom_target(calyra_usbnet_image ALL DEPENDS ${CMAKE_BINARY_DIR}/Calyra-usbnet.efi)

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

# The OVMF test's stand-in for an OS loader (an application, not a driver).
add_library(calyra_loader_obj OBJECT ${CMAKE_SOURCE_DIR}/tests/ovmf/loader/LoaderStub.cpp
  ${CMAKE_SOURCE_DIR}/board/SerialPort.cpp ${CMAKE_SOURCE_DIR}/board/Clock.cpp
  ${CMAKE_SOURCE_DIR}/platform/lib/MemoryLib.cpp ${CMAKE_SOURCE_DIR}/platform/lib/PrintLib.cpp
  ${CMAKE_SOURCE_DIR}/platform/lib/Guids.cpp)
target_include_directories(calyra_loader_obj PRIVATE ${CALYRA_FW_INCLUDES} ${CMAKE_SOURCE_DIR}/board)
target_compile_options(calyra_loader_obj PRIVATE -O2 -Wall -Wextra -Wno-unused-parameter ${CALYRA_FRAME_LIMIT})
set(CALYRA_APP_LINK_FLAGS ${CALYRA_LINK_FLAGS})
list(TRANSFORM CALYRA_APP_LINK_FLAGS REPLACE "/subsystem:efi_boot_service_driver" "/subsystem:efi_application")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/LoaderStub.efi
  COMMAND ${CALYRA_LLD_LINK} ${CALYRA_APP_LINK_FLAGS} /out:${CMAKE_BINARY_DIR}/LoaderStub.efi $<TARGET_OBJECTS:calyra_loader_obj>
  DEPENDS calyra_loader_obj $<TARGET_OBJECTS:calyra_loader_obj>
  COMMAND_EXPAND_LISTS
  COMMENT "Linking the OVMF test's loader stub LoaderStub.efi")
add_custom_target(calyra_loader_image ALL DEPENDS ${CMAKE_BINARY_DIR}/LoaderStub.efi)

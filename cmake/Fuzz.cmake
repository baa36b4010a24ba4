# libFuzzer targets: every fuzz/<name>_fuzz.cc is one program, built into
# fuzz/ of the build directory; `ninja fuzzers` builds them all. Adding a
# target is adding its file. Files named farhand_* link the helper's code,
# base_* only base, the rest the gateway's parsers (parleyd_fuzz_lib below).
# Needs clang with PARLEY_SANITIZE=address (scripts/fuzz.sh configures this).
#
# parleyd_fuzz_lib is the gateway's code without the parts no target reaches
# (entry points, host mode, router, terminal QR codes and the WebSocket client, the
# slowest to compile), plus the recording transport from testing/: the fuzz
# build compiles only what the targets link.
set(PARLEYD_FUZZ_SRCS ${PARLEYD_SRCS})
list(FILTER PARLEYD_FUZZ_SRCS EXCLUDE REGEX "/src/parleyd/(cmd|host|router|ws|termqr)/")
add_library(parleyd_fuzz_lib STATIC EXCLUDE_FROM_ALL ${PARLEYD_FUZZ_SRCS}
  ${CMAKE_SOURCE_DIR}/testing/recording_transport/recording_transport.cc)
target_include_directories(parleyd_fuzz_lib PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(parleyd_fuzz_lib PUBLIC base CURL::libcurl OpenSSL::SSL OpenSSL::Crypto yaml-cpp ZLIB::ZLIB ${CMAKE_DL_LIBS})
# The Feishu frame decoder (larkapi/frame.cc) needs the generated protobuf code.
target_link_libraries(parleyd_fuzz_lib PRIVATE larkapi_proto)
if(LIBSECRET_FOUND)
  target_include_directories(parleyd_fuzz_lib SYSTEM PRIVATE ${LIBSECRET_INCLUDE_DIRS})
  target_compile_definitions(parleyd_fuzz_lib PUBLIC PARLEY_HAVE_LIBSECRET=1)
endif()

file(GLOB FUZZ_SRCS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*_fuzz.cc)
add_custom_target(fuzzers)
foreach(f ${FUZZ_SRCS})
  get_filename_component(name ${f} NAME_WE)
  if(name MATCHES "^farhand_" AND NOT TARGET farhand_lib)
    continue()
  endif()
  add_executable(${name} EXCLUDE_FROM_ALL ${f})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/src)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  if(name MATCHES "^farhand_")
    target_link_libraries(${name} PRIVATE farhand_lib)
  elseif(name MATCHES "^base_")
    target_link_libraries(${name} PRIVATE base)
  else()
    target_link_libraries(${name} PRIVATE parleyd_fuzz_lib)
  endif()
  add_dependencies(fuzzers ${name})
endforeach()

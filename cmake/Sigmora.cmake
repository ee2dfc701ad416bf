# Build helpers shared by every layer.
#
#   sigmora_library(NAME SOURCES ... [DEPS ...])     static PIC library sigmora_<NAME>, later folded
#                                                     whole into the shared libsigmora
#   sigmora_test(NAME SOURCES ... [DEPS ...] [LABELS ...])
#   sigmora_fuzzer(NAME SOURCE file [DEPS ...] [CORPUS dir])
#   sigmora_bench(NAME SOURCES ... [DEPS ...])

set(SIGMORA_WARNINGS -Wall -Wextra -Wformat=2)

if(SIGMORA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(SIGMORA_FUZZ)
  # Coverage instrumentation everywhere, so the fuzzers see into the libraries.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# No path of the source or build folder in any object (__FILE__ in assertions and messages, debug
# information), so the same sources give the same binaries wherever they are built; the generated
# sources under the build folder are named from it the same way.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=.)

# Hardening, as distributions build programs that read hostile input: canaries on stack buffers,
# checked copies where the compiler knows the object's size, probes against stack clashes,
# control-flow marks (compiled in, but not in force: a binary is marked only when every object in it
# is, and Debian 12's C library start files are not); every binary bound fully at start (no lazy
# binding, relocation tables read-only afterwards) and without an executable stack; the program
# position-independent. Fortified calls need optimisation and conflict with the sanitizers'
# own interceptors, so the sanitizer and fuzz builds leave them out.
include(CheckCXXCompilerFlag)
include(CheckPIESupported)
check_pie_supported()
add_compile_options(-fstack-protector-strong)
foreach(flag -fstack-clash-protection -fcf-protection)
  string(MAKE_C_IDENTIFIER "SIGMORA_HAVE${flag}" have)
  check_cxx_compiler_flag(${flag} ${have})
  if(${have})
    add_compile_options(${flag})
  endif()
endforeach()
if(NOT SIGMORA_SANITIZE AND NOT SIGMORA_FUZZ)
  # Level 3 (sizes known only at run time) where the compiler computes them.
  set(level 2)
  if((CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12) OR
     (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 9))
    set(level 3)
  endif()
  add_compile_options($<$<NOT:$<CONFIG:Debug>>:-U_FORTIFY_SOURCE> $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=${level}>)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now LINKER:-z,noexecstack)

# Every function and object in a section of its own, and the programs keep only what is reached from
# their entry, their constructors and what they export. A program carries every layer, and most of
# the generated ASN.1 types, their descriptors and their virtual tables serve commands it never
# runs; each page of pointers among them is copied and written by the loader at every start, since
# the program is position-independent. Libraries and modules keep all they define. The sanitizer
# and fuzz builds keep everything: their instrumentation keeps tables of its own beside the code.
if(NOT SIGMORA_SANITIZE AND NOT SIGMORA_FUZZ)
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:LINKER:--gc-sections>)
endif()

# The identity of this build (generated/sigmora_build_id.h), which the program and the modules it
# loads compare before a module is used: a hash of the compiler's settings and of the declarations
# they share (every header of the layers, and the ASN.1 modules and generator that make the
# generated ones).
file(GLOB_RECURSE SIGMORA_BUILD_ID_INPUTS CONFIGURE_DEPENDS
     ${CMAKE_SOURCE_DIR}/asn1/*.h ${CMAKE_SOURCE_DIR}/asn1/modules/*.asn ${CMAKE_SOURCE_DIR}/asn1/modules/*.toml
     ${CMAKE_SOURCE_DIR}/tools/asn1gen/*.py ${CMAKE_SOURCE_DIR}/platform/*.h ${CMAKE_SOURCE_DIR}/core/*.h
     ${CMAKE_SOURCE_DIR}/pki/*.h ${CMAKE_SOURCE_DIR}/enroll/*.h ${CMAKE_SOURCE_DIR}/app/*.h
     ${CMAKE_SOURCE_DIR}/orvell/*.h)
list(SORT SIGMORA_BUILD_ID_INPUTS)
string(REPLACE ";" "\n" _sigmora_inputs "${SIGMORA_BUILD_ID_INPUTS}")
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/build-id-inputs.txt CONTENT "${_sigmora_inputs}\n" @ONLY)
set(_sigmora_config "${PROJECT_VERSION} ${CMAKE_CXX_COMPILER_ID} ${CMAKE_CXX_COMPILER_VERSION} ${CMAKE_BUILD_TYPE} sanitize=${SIGMORA_SANITIZE} fuzz=${SIGMORA_FUZZ}")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/generated/sigmora_build_id.h
  COMMAND ${CMAKE_COMMAND} -DOUT=${CMAKE_BINARY_DIR}/generated/sigmora_build_id.h
          -DINPUTS=${CMAKE_BINARY_DIR}/build-id-inputs.txt "-DCONFIG=${_sigmora_config}"
          -P ${CMAKE_SOURCE_DIR}/cmake/BuildId.cmake
  DEPENDS ${SIGMORA_BUILD_ID_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/BuildId.cmake ${CMAKE_BINARY_DIR}/build-id-inputs.txt
  COMMENT "Identity of this build" VERBATIM)
add_custom_target(sigmora_build_id DEPENDS ${CMAKE_BINARY_DIR}/generated/sigmora_build_id.h)

define_property(GLOBAL PROPERTY SIGMORA_LIBRARIES BRIEF_DOCS "static layers of libsigmora" FULL_DOCS "x")

function(sigmora_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(sigmora_${name} STATIC ${A_SOURCES})
  target_compile_options(sigmora_${name} PRIVATE ${SIGMORA_WARNINGS})
  if(A_DEPS)
    target_link_libraries(sigmora_${name} PUBLIC ${A_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY SIGMORA_LIBRARIES sigmora_${name})
endfunction()

# The program linked once more by each linker a distribution may use (GNU ld, gold, lld), from the
# same objects and with the same options, each option it needs checked with that linker as configure
# checks it for the default one; a test runs each. Where a linker is missing, its test fails and
# says so (scripts/bootstrap installs them). The sanitizer and fuzz builds leave this out.
function(_sigmora_link_with_each_linker)
  if(NOT SIGMORA_TESTS OR SIGMORA_SANITIZE OR SIGMORA_FUZZ)
    return()
  endif()
  include(CheckCXXSourceCompiles)
  get_target_property(sources sigmora SOURCES)
  get_target_property(libraries sigmora LINK_LIBRARIES)
  get_target_property(options sigmora LINK_OPTIONS)
  list(REMOVE_ITEM options "LINKER:-z,pack-relative-relocs")
  foreach(ld bfd gold lld)
    set(CMAKE_REQUIRED_QUIET ON)
    set(CMAKE_REQUIRED_LINK_OPTIONS "-fuse-ld=${ld}")
    check_cxx_source_compiles("int main() { return 0; }" SIGMORA_LINKER_${ld})
    set(CMAKE_REQUIRED_LINK_OPTIONS "-fuse-ld=${ld};LINKER:--fatal-warnings,-z,pack-relative-relocs")
    check_cxx_source_compiles("int main() { return 0; }" SIGMORA_LINKER_${ld}_PACKS_RELR)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    if(NOT SIGMORA_LINKER_${ld})
      add_test(NAME link.${ld} COMMAND ${CMAKE_COMMAND} -E echo "the linker ${ld} is missing: run scripts/bootstrap")
      set_tests_properties(link.${ld} PROPERTIES WILL_FAIL ON LABELS unit)
      continue()
    endif()
    set(twin sigmora_linked_by_${ld})
    add_executable(${twin} ${sources})
    set_target_properties(${twin} PROPERTIES OUTPUT_NAME sigmora RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/linkers/${ld})
    target_compile_options(${twin} PRIVATE ${SIGMORA_WARNINGS})
    target_link_libraries(${twin} PRIVATE ${libraries})
    target_link_options(${twin} PRIVATE ${options} -fuse-ld=${ld})
    if(SIGMORA_LINKER_${ld}_PACKS_RELR)
      target_link_options(${twin} PRIVATE "LINKER:-z,pack-relative-relocs")
    endif()
    set_property(TARGET ${twin} PROPERTY LINK_DEPENDS ${CMAKE_BINARY_DIR}/module-exports.list
                                                      ${CMAKE_BINARY_DIR}/module-exports.map)
    add_dependencies(${twin} sigmora)
    # A short run: hashing a file starts the program, its crypto library and its stores.
    add_test(NAME link.${ld} COMMAND ${CMAKE_COMMAND} -E env SIGMORA_HOME=${CMAKE_BINARY_DIR}/linkers/${ld}/home
                                     SIGMORA_MACHINE_HOME=${CMAKE_BINARY_DIR}/linkers/${ld}/machine
                                     $<TARGET_FILE:${twin}> -hash ${CMAKE_SOURCE_DIR}/README.md -provtype 24 -dir .
             WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/linkers/${ld})
    set_tests_properties(link.${ld} PROPERTIES LABELS unit PASS_REGULAR_EXPRESSION "\\[ReturnCode: 0\\]")
  endforeach()
endfunction()

# libsigmora: the objects of every layer library in one shared object that the tests and the
# benchmarks link. The program holds the same objects itself and the CAdES library binds to
# whichever of the two the process has, so a process has one copy of the platform state. It takes the
# objects, not the archives, so no layer can come in twice; it links what the layers link outside.
# Links `target` as the program is linked: the relative relocations packed where the linker takes
# the option, and the C++ run-time static when asked (SIGMORA_STATIC_CXX_RUNTIME, which only the
# project's own release preset sets; never in the sanitizer builds, whose run-times expect the
# shared one): its symbol searches and relocations are a part of every start. The program exports
# what of it the modules call, so the modules it loads, which link the shared run-time, bind to
# this copy for all they use. A distribution's build leaves it shared, so that its security
# updates reach the program.
function(sigmora_link_as_program target)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:--fatal-warnings,-z,pack-relative-relocs" SIGMORA_LINKER_PACKS_RELR)
  if(SIGMORA_LINKER_PACKS_RELR)
    target_link_options(${target} PRIVATE "LINKER:-z,pack-relative-relocs")
  endif()
  if(SIGMORA_STATIC_CXX_RUNTIME AND NOT SIGMORA_SANITIZE AND NOT SIGMORA_FUZZ)
    target_link_options(${target} PRIVATE -static-libstdc++)
  endif()
endfunction()

function(sigmora_finish_shared_library)
  get_property(libs GLOBAL PROPERTY SIGMORA_LIBRARIES)
  set(objects)
  set(external)
  foreach(l ${libs})
    list(APPEND objects $<TARGET_OBJECTS:${l}>)
    get_target_property(deps ${l} LINK_LIBRARIES)
    if(deps)
      foreach(d ${deps})
        if(NOT d IN_LIST libs)
          list(APPEND external ${d})
        endif()
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES external)
  add_library(libsigmora SHARED ${CMAKE_SOURCE_DIR}/cmake/empty.cpp ${objects})
  set_target_properties(libsigmora PROPERTIES OUTPUT_NAME sigmora INSTALL_RPATH "")
  # Calls inside the library and the virtual tables of its thousands of classes bind to its own
  # functions when it is built, not by a symbol search at every start; data symbols stay shared
  # with the program.
  target_link_options(libsigmora PRIVATE "LINKER:-Bsymbolic-functions")
  # The relative relocations packed (DT_RELR) where the linker and C library know them: a few
  # kilobytes to read at start instead of hundreds. A linker that does not know the option may only
  # warn and link without it (lld 14: "unknown -z value"), so a warning fails the check.
  include(CheckLinkerFlag)
  check_linker_flag(CXX "LINKER:--fatal-warnings,-z,pack-relative-relocs" SIGMORA_LINKER_PACKS_RELR)
  if(SIGMORA_LINKER_PACKS_RELR)
    target_link_options(libsigmora PRIVATE "LINKER:-z,pack-relative-relocs")
  endif()
  if(external)
    target_link_libraries(libsigmora PUBLIC ${external})
  endif()
  # Not installed: the installed programs carry the layers themselves (sigmora its objects,
  # sigmora-platform the static libraries); only the tests, the tools and the benchmarks link it.
  # The program takes the same objects itself (app/CMakeLists.txt says why). It links what they
  # link outside and needs the modules it loads built beside it.
  if(TARGET sigmora)
    target_sources(sigmora PRIVATE ${objects})
    if(external)
      target_link_libraries(sigmora PRIVATE ${external})
    endif()
    sigmora_link_as_program(sigmora)
    # The program exports exactly the symbols the two modules leave to be found when they are
    # loaded (its platform, the layers' functions the CAdES library calls, that run-time), read
    # from the modules once they are linked (cmake/ModuleExports.cmake), not its every symbol.
    set(list ${CMAKE_BINARY_DIR}/module-exports.list)
    set(map ${CMAKE_BINARY_DIR}/module-exports.map)
    add_custom_command(
      OUTPUT ${list} ${map}
      COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DOUT=${list} -DMAP=${map}
              "-DMODULES=$<TARGET_FILE:orvell>;$<TARGET_FILE:sigmora_http>"
              -P ${CMAKE_SOURCE_DIR}/cmake/ModuleExports.cmake
      DEPENDS orvell sigmora_http $<TARGET_FILE:orvell> $<TARGET_FILE:sigmora_http>
              ${CMAKE_SOURCE_DIR}/cmake/ModuleExports.cmake
      COMMENT "Symbols the modules bind to" VERBATIM)
    add_custom_target(sigmora_module_exports DEPENDS ${list})
    add_dependencies(sigmora sigmora_module_exports sigmora_http)
    # The SHA-256 of each module, which the program compares with the file it opens before handing
    # it to the dynamic loader (platform/crypto/modules.cpp): made once the modules are linked, and
    # compiled into the program only.
    # The digest covers what the dynamic loader maps (platform::LoadedDigest, printed by a tool
    # built for it), so a package's strip and debug split leave the installed modules accepted.
    add_executable(sigmora_module_digest ${CMAKE_SOURCE_DIR}/cmake/module_digest.cpp)
    target_compile_options(sigmora_module_digest PRIVATE ${SIGMORA_WARNINGS})
    target_link_libraries(sigmora_module_digest PRIVATE sigmora_platform_crypto)
    set(digests ${CMAKE_BINARY_DIR}/generated/sigmora_module_digests.cpp)
    add_custom_command(
      OUTPUT ${digests}
      COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:sigmora_module_digest> -DOUT=${digests}
              "-DMODULES=$<TARGET_FILE:orvell>;$<TARGET_FILE:sigmora_http>"
              -P ${CMAKE_SOURCE_DIR}/cmake/ModuleDigests.cmake
      DEPENDS orvell sigmora_http $<TARGET_FILE:orvell> $<TARGET_FILE:sigmora_http> sigmora_module_digest
              $<TARGET_FILE:sigmora_module_digest> ${CMAKE_SOURCE_DIR}/cmake/ModuleDigests.cmake
      COMMENT "Digests of the modules" VERBATIM)
    add_custom_target(sigmora_module_digests DEPENDS ${digests})
    add_dependencies(sigmora sigmora_module_digests)
    target_sources(sigmora PRIVATE ${digests})
    target_link_options(sigmora PRIVATE "LINKER:--dynamic-list=${list}")
    set_property(TARGET sigmora APPEND PROPERTY LINK_DEPENDS ${list})
    # Every other symbol local, the C++ run-time's the program defines too (see
    # cmake/ModuleExports.cmake); not in the sanitizer builds, whose run-times export their
    # interceptors from the program.
    if(NOT SIGMORA_SANITIZE AND NOT SIGMORA_FUZZ)
      target_link_options(sigmora PRIVATE "LINKER:--version-script=${map}")
      set_property(TARGET sigmora APPEND PROPERTY LINK_DEPENDS ${map})
    endif()
    _sigmora_link_with_each_linker()
  endif()
endfunction()

# The tests start Python (servers, peers' helpers) hundreds of times by the name python3. Where
# that name is a version manager's shim, each start costs a third of a second of its own; the tests
# find the interpreter it stands for first on their PATH instead.
set(SIGMORA_TEST_ENVIRONMENT "")
if(SIGMORA_TESTS)
  execute_process(COMMAND ${Python3_EXECUTABLE} -c "import sys; print(sys.executable)"
                  OUTPUT_VARIABLE _sigmora_python OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _sigmora_rc)
  if(_sigmora_rc EQUAL 0 AND IS_ABSOLUTE "${_sigmora_python}" AND EXISTS "${_sigmora_python}")
    file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/test-path)
    file(CREATE_LINK "${_sigmora_python}" ${CMAKE_BINARY_DIR}/test-path/python3 SYMBOLIC)
    set(SIGMORA_TEST_ENVIRONMENT "PATH=path_list_prepend:${CMAKE_BINARY_DIR}/test-path")
  endif()
endif()

# Gives the tests added so far in the calling folder the tests' environment (see above); the
# tests of sigmora_test have it already.
function(sigmora_test_environment)
  if(NOT SIGMORA_TEST_ENVIRONMENT)
    return()
  endif()
  get_property(tests DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} PROPERTY TESTS)
  if(tests)
    set_tests_properties(${tests} PROPERTIES ENVIRONMENT_MODIFICATION "${SIGMORA_TEST_ENVIRONMENT}")
  endif()
endfunction()

# What every test target is compiled and linked with; the precompiled header of the tests is made
# with the same, as the compiler uses it only under the settings it was made with.
function(_sigmora_test_settings target)
  # The code under test keeps the build's optimisation; the test sources themselves need none of
  # it and compile a third faster without.
  target_compile_options(${target} PRIVATE ${SIGMORA_WARNINGS} $<$<CONFIG:Release>:-O0>)
  # Nor do they need the fuzzers' coverage counters: only the fuzz targets read them. The
  # sanitizers' checks stay.
  if(SIGMORA_FUZZ)
    target_compile_options(${target} PRIVATE -fno-sanitize=fuzzer-no-link)
  endif()
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${target} PRIVATE
    SIGMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" SIGMORA_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

function(sigmora_test name)
  if(NOT SIGMORA_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  # The test framework's header is most of a test source's compile time (CI builds every test
  # twice): one target compiles it once, with the tests' own settings, and every test source
  # starts from the result. That target is a test program itself (with no tests), so its code
  # model is a program's too.
  if(NOT TARGET sigmora_test_header)
    add_executable(sigmora_test_header ${CMAKE_SOURCE_DIR}/cmake/empty.cpp)
    _sigmora_test_settings(sigmora_test_header)
    target_precompile_headers(sigmora_test_header PRIVATE <gtest/gtest.h>)
    set_target_properties(sigmora_test_header PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_executable(${name} ${A_SOURCES})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  _sigmora_test_settings(${name})
  target_precompile_headers(${name} REUSE_FROM sigmora_test_header)
  if(NOT A_LABELS)
    set(A_LABELS unit)
  endif()
  set(environment)
  if(SIGMORA_TEST_ENVIRONMENT)
    set(environment ENVIRONMENT_MODIFICATION "${SIGMORA_TEST_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 300 PROPERTIES LABELS "${A_LABELS}" TIMEOUT 600 ${environment})
endfunction()

# With SIGMORA_FUZZ the target is a libFuzzer binary that ctest runs for SIGMORA_FUZZ_SECONDS on a
# copy of its corpus; otherwise it is linked with a replay driver and ctest feeds it every corpus file.
function(sigmora_fuzzer name)
  cmake_parse_arguments(A "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  if(SIGMORA_FUZZ)
    add_executable(${name} ${A_SOURCE})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  else()
    # The replay driver is the same in every target: compiled once.
    if(NOT TARGET sigmora_fuzz_replay)
      add_library(sigmora_fuzz_replay OBJECT ${CMAKE_SOURCE_DIR}/fuzz/replay_main.cpp)
      target_compile_options(sigmora_fuzz_replay PRIVATE ${SIGMORA_WARNINGS})
    endif()
    add_executable(${name} ${A_SOURCE} $<TARGET_OBJECTS:sigmora_fuzz_replay>)
  endif()
  target_compile_options(${name} PRIVATE ${SIGMORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS})
  if(NOT SIGMORA_TESTS)
    return()
  endif()
  set(corpus ${A_CORPUS})
  if(NOT corpus)
    set(corpus ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
  endif()
  if(SIGMORA_FUZZ)
    add_test(NAME fuzz.${name}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
              ${CMAKE_SOURCE_DIR}/fuzz/run-fuzzer $<TARGET_FILE:${name}> ${corpus} ${SIGMORA_FUZZ_SECONDS})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 900)
  else()
    add_test(NAME fuzz-replay.${name} COMMAND $<TARGET_FILE:${name}> ${corpus})
    set_tests_properties(fuzz-replay.${name} PROPERTIES LABELS fuzz TIMEOUT 600)
  endif()
endfunction()

function(sigmora_bench name)
  if(NOT SIGMORA_BENCH)
    return()
  endif()
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_compile_options(${name} PRIVATE ${SIGMORA_WARNINGS})
  target_link_libraries(${name} PRIVATE ${A_DEPS} benchmark::benchmark Threads::Threads)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench INSTALL_RPATH "$ORIGIN/../bin")
endfunction()

# Adds every sub-folder of the current folder that has a CMakeLists.txt: one area each.
function(sigmora_add_subfolders)
  file(GLOB sub_dirs LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/*)
  foreach(d ${sub_dirs})
    if(IS_DIRECTORY ${d} AND EXISTS ${d}/CMakeLists.txt)
      add_subdirectory(${d})
    endif()
  endforeach()
endfunction()

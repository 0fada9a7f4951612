# Runs lumora-devices with no virtual camera and expects the empty listing. Skipped (77) on a
# machine that has video devices of its own. EMULATOR: the cross build's, which runs PROGRAM.
file(GLOB nodes /dev/video*)
if(nodes)
  message("video devices present: ${nodes}")
  cmake_language(EXIT 77)
endif()
set(ENV{LUMORA_VIRTUAL_CAMERA} "")
execute_process(COMMAND ${EMULATOR} ${PROGRAM} OUTPUT_VARIABLE out ERROR_VARIABLE err
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "no video devices found\n" OR NOT err STREQUAL "")
  message(FATAL_ERROR "exit ${rc}, output [${out}], errors [${err}]")
endif()

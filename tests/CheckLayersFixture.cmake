cmake_minimum_required(VERSION 3.18)
# Runs the layer checker over a small tree with known wrong includes: it must
# fail and report exactly the lines in the tree's expected.txt.
execute_process(COMMAND ${PYTHON} ${CHECKER} ${FIXTURE}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(READ ${FIXTURE}/expected.txt expected)
if(NOT rc EQUAL 1)
  message(FATAL_ERROR "the checker ended with ${rc} on ${FIXTURE} (expected 1)\n${out}${err}")
endif()
if(NOT out STREQUAL expected)
  message(FATAL_ERROR "the checker reported\n${out}instead of\n${expected}")
endif()

# The Windows builds' resources, with the version of base/constants.h:
#   OSTREL_AGENT_RC     the agent's version resource and application manifest
#   OSTREL_MANIFEST_RC  the manifest alone, for test programs that must run as the agent does
#                       (its UTF-8 code page among others)
enable_language(RC)
file(STRINGS ${PROJECT_SOURCE_DIR}/base/constants.h version_line
     REGEX "kAgentVersion = \"[0-9]+\\.[0-9]+\\.[0-9]+\"")
string(REGEX MATCH "[0-9]+\\.[0-9]+\\.[0-9]+" OSTREL_VERSION "${version_line}")
if(NOT OSTREL_VERSION)
  message(FATAL_ERROR "no kAgentVersion in base/constants.h")
endif()
string(REPLACE "." "," OSTREL_VERSION_COMMAS "${OSTREL_VERSION}")
set(resources ${CMAKE_BINARY_DIR}/windows-resources)
set(OSTREL_MANIFEST ${resources}/ostrel-agent.manifest)
configure_file(${PROJECT_SOURCE_DIR}/agent/windows/ostrel-agent.manifest.in ${OSTREL_MANIFEST}
               @ONLY)
set(OSTREL_AGENT_RC ${resources}/ostrel-agent.rc)
configure_file(${PROJECT_SOURCE_DIR}/agent/windows/ostrel-agent.rc.in ${OSTREL_AGENT_RC} @ONLY)
set(OSTREL_MANIFEST_RC ${resources}/manifest.rc)
file(CONFIGURE OUTPUT ${OSTREL_MANIFEST_RC} CONTENT "1 24 \"@OSTREL_MANIFEST@\"\n" @ONLY)

# Adds `rc` (one of the above) to `target`, rebuilt when the manifest changes.
function(ostrel_windows_resources target rc)
  target_sources(${target} PRIVATE ${rc})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${OSTREL_MANIFEST})
endfunction()

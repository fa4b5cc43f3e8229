# CPack runs this once the files to package are installed in its staging folder, already
# stripped of their debugging symbols (CPACK_STRIP_FILES): it takes out the sections that
# Debian's dh_strip takes out too, and that nothing reads at run time.
file(GLOB_RECURSE binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
if(NOT binaries)
    message(FATAL_ERROR "package_strip.cmake: no binary under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(binary ${binaries})
    execute_process(
        COMMAND "${CPACK_TANDREL_STRIP}" --remove-section=.comment --remove-section=.note "${binary}"
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "strip ${binary}: ${status}")
    endif()
endforeach()

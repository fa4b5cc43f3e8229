# The man page tandrel(1), made at build time: help2man turns the program's own --help and
# --version into the synopsis, the description's first line and the options, so that they stay
# in step with the program; doc/tandrel.h2m adds the sections written by hand. Installed
# compressed into man section 1.
#   TANDREL_MAN_PAGE=AUTO   when help2man is there (scripts/setup.sh build installs it), in a
#                           build that is not sanitized (whose binary is not for installing, and
#                           may report at exit) nor cross-compiled (whose binary cannot run here)
#   TANDREL_MAN_PAGE=ON     required: configuring fails without help2man
#   TANDREL_MAN_PAGE=OFF    none
set(TANDREL_MAN_PAGE AUTO CACHE STRING "Make and install the man page: AUTO, ON or OFF")
set_property(CACHE TANDREL_MAN_PAGE PROPERTY STRINGS AUTO ON OFF)

function(add_man_page target)
    if(TANDREL_MAN_PAGE STREQUAL "OFF")
        return()
    endif()
    if(TANDREL_MAN_PAGE STREQUAL "AUTO" AND (TANDREL_SANITIZE OR TANDREL_TSAN OR CMAKE_CROSSCOMPILING))
        message(STATUS "No man page in a sanitized or cross-compiled build")
        return()
    endif()
    find_program(HELP2MAN_EXECUTABLE help2man)
    find_program(GZIP_EXECUTABLE gzip)
    if(NOT HELP2MAN_EXECUTABLE OR NOT GZIP_EXECUTABLE)
        if(TANDREL_MAN_PAGE STREQUAL "ON")
            message(FATAL_ERROR "The man page needs help2man and gzip (scripts/setup.sh build)")
        endif()
        message(STATUS "help2man not found: no man page (scripts/setup.sh build installs it)")
        return()
    endif()

    set(include ${PROJECT_SOURCE_DIR}/doc/${target}.h2m)
    set(raw ${CMAKE_CURRENT_BINARY_DIR}/${target}.help2man.1)
    set(page ${CMAKE_CURRENT_BINARY_DIR}/${target}.1)
    # help2man takes the page's date from SOURCE_DATE_EPOCH when the environment has it.
    add_custom_command(
        OUTPUT ${page} ${page}.gz
        COMMAND ${CMAKE_COMMAND} -E env LC_ALL=C.UTF-8
                ${HELP2MAN_EXECUTABLE} --no-info --section=1 --manual=User\ Commands
                --source=${PROJECT_NAME}\ ${PROJECT_VERSION} --include=${include}
                --output=${raw} $<TARGET_FILE:${target}>
        COMMAND ${CMAKE_COMMAND} -DIN=${raw} -DOUT=${page} -DGZIP=${GZIP_EXECUTABLE}
                -P ${PROJECT_SOURCE_DIR}/cmake/man_page_fixup.cmake
        DEPENDS ${target} ${include} ${PROJECT_SOURCE_DIR}/cmake/man_page_fixup.cmake
        COMMENT "Making the man page ${target}.1"
        VERBATIM)
    add_custom_target(${target}_man_page ALL DEPENDS ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endfunction()

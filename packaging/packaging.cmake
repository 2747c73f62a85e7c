# What the .deb and the .rpm install, and how CPack makes them (scripts/package.sh).
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Packaging installs what is built; it does not build the whole tree (tests and all) first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# The application icon, drawn from the tray glyph at build time.
set(VANTOR_ICON_DIR ${CMAKE_BINARY_DIR}/icons)
set(VANTOR_ICON_STAMP ${VANTOR_ICON_DIR}/hicolor/scalable/apps/com.vantor.docs.svg)
add_custom_command(
  OUTPUT ${VANTOR_ICON_STAMP}
  COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/gen-tray-icon.py --theme-icons ${VANTOR_ICON_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/gen-tray-icon.py
  COMMENT "Drawing the application icons")
add_custom_target(vantor-icons ALL DEPENDS ${VANTOR_ICON_STAMP})

install(TARGETS vantor RUNTIME DESTINATION bin)
# The shell looks for it here, relative to its own folder (see web_extension_dir).
install(TARGETS vantor-web-extension LIBRARY DESTINATION lib/vantor/web-extensions)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/com.vantor.docs.desktop DESTINATION share/applications)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/com.vantor.docs.metainfo.xml DESTINATION share/metainfo)
install(DIRECTORY ${VANTOR_ICON_DIR}/hicolor DESTINATION share/icons)

# The copyright and the changelog every package carries. The changelog is written once, in
# Debian's format: the .deb ships it compressed as Debian compresses it, the .rpm's
# %changelog is made from the same entries.
set(VANTOR_PACKAGE_NAME vantor-docs)
set(VANTOR_RPM_RELEASE 1)
set(VANTOR_DOC_DIR ${CMAKE_BINARY_DIR}/package-doc)
find_program(VANTOR_GZIP gzip REQUIRED)
add_custom_command(
  OUTPUT ${VANTOR_DOC_DIR}/changelog.gz ${VANTOR_DOC_DIR}/rpm-changelog
  COMMAND ${CMAKE_COMMAND} -E make_directory ${VANTOR_DOC_DIR}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/rpm-changelog.py --version ${PROJECT_VERSION}
          --release ${VANTOR_RPM_RELEASE} ${CMAKE_CURRENT_LIST_DIR}/changelog ${VANTOR_DOC_DIR}/rpm-changelog
  COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_LIST_DIR}/changelog ${VANTOR_DOC_DIR}/changelog
  COMMAND ${VANTOR_GZIP} -9nf ${VANTOR_DOC_DIR}/changelog
  DEPENDS ${CMAKE_CURRENT_LIST_DIR}/changelog ${CMAKE_CURRENT_LIST_DIR}/rpm-changelog.py
  COMMENT "Writing the packages' changelogs")
add_custom_target(vantor-package-doc ALL DEPENDS ${VANTOR_DOC_DIR}/changelog.gz ${VANTOR_DOC_DIR}/rpm-changelog)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/copyright ${VANTOR_DOC_DIR}/changelog.gz
        DESTINATION share/doc/${VANTOR_PACKAGE_NAME})

set(CPACK_GENERATOR "DEB;RPM")
set(CPACK_PACKAGE_NAME ${VANTOR_PACKAGE_NAME})
set(CPACK_PACKAGE_VENDOR "Pellum Labs")
set(CPACK_PACKAGE_CONTACT "Pellum Labs")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Vantor desktop app")
set(CPACK_PACKAGE_DESCRIPTION "Offline-first knowledge workspace: the desktop application.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 4)
# The staged program and extension lose their .comment notes, then each package records
# its kind in its own copy of the executable, for the updater.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/strip-comments.cmake ${CMAKE_CURRENT_LIST_DIR}/record-kind.cmake)
set(CPACK_VANTOR_OBJCOPY ${CMAKE_OBJCOPY})
set(CPACK_VANTOR_RECORD_BUNDLE_KIND ${PROJECT_SOURCE_DIR}/scripts/record-bundle-kind.sh)

# Library dependencies come from the linked libraries; the tray library is opened at run
# time (either of the two) and links open through xdg-open.
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libayatana-appindicator3-1 | libappindicator3-1, xdg-utils")

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE ${VANTOR_RPM_RELEASE})
set(CPACK_RPM_CHANGELOG_FILE ${VANTOR_DOC_DIR}/rpm-changelog)
set(CPACK_RPM_PACKAGE_LICENSE "LicenseRef-proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Productivity")
set(CPACK_RPM_PACKAGE_AUTOREQ ON)
set(CPACK_PACKAGE_RELOCATABLE OFF)
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
# Build-id links belong in debug packages, which these are not; the packager is the
# authors, who publish no address; the extension is private to the shell and provides
# nothing to other packages.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define _build_id_links none
%define packager ${CPACK_PACKAGE_VENDOR}
%global __provides_exclude_from ^/usr/lib/vantor/.*$")
set(CPACK_RPM_PACKAGE_REQUIRES
    "(libayatana-appindicator3.so.1()(64bit) or libappindicator3.so.1()(64bit)), xdg-utils")
# Folders the system's own packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
    /usr/share/applications /usr/share/metainfo /usr/share/icons /usr/share/icons/hicolor)
foreach(size 16 22 24 32 48 64 128 256 512 scalable)
  if(size STREQUAL scalable)
    set(dir /usr/share/icons/hicolor/scalable)
  else()
    set(dir /usr/share/icons/hicolor/${size}x${size})
  endif()
  list(APPEND CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION ${dir} ${dir}/apps)
endforeach()

include(CPack)

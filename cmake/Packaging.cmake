# Debian packages from one build: `cpack` in the build folder writes
#   zentrelix_<version>-1_<arch>.deb      the window (install component app)
#   zentrelix-cli_<version>-1_<arch>.deb  the command line (install component cli)
# into packages/. The dependencies are read from the binaries by
# dpkg-shlibdeps, so zentrelix-cli, which links no Qt, needs no Qt or X
# library and installs on a server without a display.

# The project has no public home yet: these name placeholders under a
# reserved domain. Set them to the real ones before publishing packages.
set(ZENTRELIX_PACKAGE_MAINTAINER "Zentrelix project <zentrelix@example.org>"
    CACHE STRING "Maintainer field of the packages: name <address>")
set(ZENTRELIX_APPSTREAM_ID "org.example.zentrelix"
    CACHE STRING "AppStream component id (reverse domain name)")
set(ZENTRELIX_HOMEPAGE_URL "https://zentrelix.example.org/"
    CACHE STRING "Home page named in the AppStream metadata, ending with /")
# The README's screenshot, published beside the home page.
set(ZENTRELIX_SCREENSHOT_URL "${ZENTRELIX_HOMEPAGE_URL}docs/window-idle.png")
# The Debian revision of this version's packages.
set(ZENTRELIX_DEB_RELEASE 1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zentrelix)
set(CPACK_PACKAGE_VENDOR "Zentrelix project")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZENTRELIX_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# The packages hold the binaries without their debugging information.
set(CPACK_STRIP_FILES ON)

set(CPACK_DEB_COMPONENT_INSTALL ON)
if(ZENTRELIX_BUILD_APP)
  set(CPACK_COMPONENTS_ALL app cli)
else()
  set(CPACK_COMPONENTS_ALL cli)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${ZENTRELIX_DEB_RELEASE})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${ZENTRELIX_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# "https" test addresses are verified against the system's trust store.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS ca-certificates)
# Files 0644 and folders 0755 in the control archive, as dpkg expects.
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_APP_PACKAGE_NAME zentrelix)
set(CPACK_DEBIAN_APP_PACKAGE_SECTION net)
set(CPACK_COMPONENT_APP_DESCRIPTION
    "proxy checker for HTTP, SOCKS4 and SOCKS5 proxies
Zentrelix checks lists of host:port proxies. Paste or load the lists into
its window, pick a protocol (HTTP, SOCKS4, SOCKS5, SOCKS4-or-5, or all), a
thread count, a timeout and a number of attempts, and start a run: worker
threads fetch a test address through each proxy and keep those that answer
with a marker text, saved to one list per protocol.
.
This package holds the window. The command line is in zentrelix-cli.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME zentrelix-cli)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION net)
# The store of runs (SQLite), named even where the binary's own list of
# libraries would not tell it; dpkg-shlibdeps adds it again with the least
# version the binary needs, which dpkg takes as one dependency.
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "libsqlite3-0")
set(CPACK_COMPONENT_CLI_DESCRIPTION
    "proxy checker for HTTP, SOCKS4 and SOCKS5 proxies (command line)
zentrelix-cli checks lists of host:port proxies from files or standard
input with many worker threads: through each proxy it fetches a test address
and prints every proxy whose answer holds a marker text, and can write one
result file per protocol.
.
It needs no display and no Qt, so it installs on a server. The window is in
the zentrelix package.")

include(CPack)

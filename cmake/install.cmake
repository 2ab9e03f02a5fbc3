# What the packages install (scripts/package.sh: cmake --install with
# DESTDIR and --prefix /usr): the service and its command-line tool, the
# factory defaults in /etc/vardel, the systemd unit.
install(TARGETS vardel RUNTIME DESTINATION bin)
if(TARGET vardelctl)
  install(TARGETS vardelctl RUNTIME DESTINATION bin)
endif()
install(FILES ${CMAKE_SOURCE_DIR}/config/config.json DESTINATION /etc/vardel)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/vardel.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/README.md DESTINATION share/doc/vardel)

# The responder as a container image for a controller's CI: the static
# executable alone, FROM scratch, run as PID 1 by the runtime. The build
# context is a build directory of `-DECU_STATIC=ON` (docs/container.md):
# nothing else is copied, so the executable must need no file beside it.
# It binds UDP 4040 on every address, prints its lines to standard output
# and ends on SIGTERM with status 143.
FROM scratch
COPY External_Control_UDP /usr/bin/External_Control_UDP
# No root needed: 4040 is not a privileged port.
USER 65534:65534
EXPOSE 4040/udp
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/External_Control_UDP"]

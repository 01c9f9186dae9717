FROM scratch
COPY External_Control_UDP /usr/bin/External_Control_UDP
USER 65534:65534
EXPOSE 4040/udp
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/bin/External_Control_UDP"]

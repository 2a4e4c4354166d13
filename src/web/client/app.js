// The web client. Drawn into #app; talks only to this server.

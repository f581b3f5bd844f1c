# date time name posting authentication "description"
260101 120000 ixta.demo Y N "Demo group: read and post without a login"
260101 120000 ixta.private Y Y "Demo group for logged-in users (demo/demo)"

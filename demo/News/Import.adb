# date time name posting authentication "description" (empty: asked upstream)
260101 120000 ixta.upstream Y N ""

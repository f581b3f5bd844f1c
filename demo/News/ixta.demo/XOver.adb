1	Welcome to Ixta news	Ixta Demo <demo@ixta.test>	Thu, 01 Jan 2026 12:00:00 GMT	<welcome.1@ixta.test>		270	2
2	Re: Welcome to Ixta news	Ixta Demo <demo@ixta.test>	Thu, 01 Jan 2026 12:05:00 GMT	<welcome.2@ixta.test>	<welcome.1@ixta.test>	247	1

// libsigmora is made of its layer libraries; this unit only gives the target a source.

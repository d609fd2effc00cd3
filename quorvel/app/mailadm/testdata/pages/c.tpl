<p>c</p>
